-- The last time step whose one-time code signed the operator in: a code is
-- accepted once, and only for a step later than this one.
alter table access.operators add column totp_last_step bigint;
alter table access.operators add constraint operators_totp_step_needs_secret
    check (totp_last_step is null or totp_secret_enc is not null);
