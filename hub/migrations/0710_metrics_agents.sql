-- Agent tokens and one-time enrolment codes, kept only as SHA-256 digests
-- of the 32-byte tokens and 16-byte codes, and the agent as a metrics source.
create table metrics.agents (
    device_id uuid not null,
    token_sha256 bytea not null,
    expires_at timestamptz not null,
    next_token_sha256 bytea,
    next_expires_at timestamptz,
    last_batch_at timestamptz,
    constraint agents_pkey primary key (device_id),
    constraint agents_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint agents_token_sha256_key unique (token_sha256),
    constraint agents_next_token_sha256_key unique (next_token_sha256),
    constraint agents_token_sha256_check check (octet_length(token_sha256) = 32),
    constraint agents_next_token_sha256_check check (octet_length(next_token_sha256) = 32),
    -- A renewed token always has its own expiry, and an expiry never stands alone.
    constraint agents_next_check check ((next_token_sha256 is null) = (next_expires_at is null))
);

create table metrics.enrolments (
    code_sha256 bytea not null,
    device_id uuid not null,
    expires_at timestamptz not null,
    used_at timestamptz,
    constraint enrolments_pkey primary key (code_sha256),
    constraint enrolments_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint enrolments_code_sha256_check check (octet_length(code_sha256) = 32)
);

create index enrolments_device_id_idx on metrics.enrolments (device_id);

grant select, insert, update, delete on metrics.agents, metrics.enrolments to pelko_runtime;

alter table devices.devices drop constraint devices_metrics_source_check;
alter table devices.devices add constraint devices_metrics_source_check
    check (metrics_source in ('none', 'ssh', 'agent'));
