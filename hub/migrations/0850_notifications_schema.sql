-- Notifications: the channels, which channels each check notifies and how
-- often a check that stays down is announced again, what the decision keeps
-- per check between beats, the outbox of notices to send, the delivery log
-- (day partitions, made by a later migration) and the installation's
-- settings row.
create schema notifications;
grant usage on schema notifications to pelko_runtime;

create table notifications.channels (
    id uuid not null,
    name text not null,
    kind text not null,
    on_by_default boolean not null default false,
    settings jsonb not null default '{}'::jsonb,
    secrets bytea,
    title_template text,
    body_template text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint channels_pkey primary key (id),
    constraint channels_name_key unique (name),
    constraint channels_name_check check (char_length(name) between 1 and 100),
    constraint channels_kind_check check (kind in ('webhook', 'ntfy', 'email', 'apprise')),
    constraint channels_settings_check check (jsonb_typeof(settings) = 'object'),
    constraint channels_title_template_check check (char_length(title_template) <= 500),
    constraint channels_body_template_check check (char_length(body_template) <= 4000)
);

create table notifications.check_channels (
    check_id uuid not null,
    channel_id uuid not null,
    constraint check_channels_pkey primary key (check_id, channel_id),
    constraint check_channels_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade,
    constraint check_channels_channel_id_fkey foreign key (channel_id)
        references notifications.channels (id) on delete cascade
);
create index check_channels_channel_id on notifications.check_channels (channel_id);

create table notifications.check_settings (
    check_id uuid not null,
    resend_every_beats integer not null default 0,
    constraint check_settings_pkey primary key (check_id),
    constraint check_settings_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade,
    constraint check_settings_resend_check check (resend_every_beats between 0 and 1000)
);

create table notifications.check_state (
    check_id uuid not null,
    notified_status text,
    down_beats integer not null default 0,
    expiry_marks jsonb not null default '[]'::jsonb,
    constraint check_state_pkey primary key (check_id),
    constraint check_state_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade,
    constraint check_state_notified_status_check check (
        notified_status in ('up', 'down', 'degraded', 'maintenance', 'unknown')),
    constraint check_state_down_beats_check check (down_beats >= 0),
    constraint check_state_expiry_marks_check check (jsonb_typeof(expiry_marks) = 'array')
);

-- A row for a check deleted after the decision is still sent, so check_id
-- has no foreign key.
create table notifications.outbox (
    id uuid not null,
    channel_id uuid not null,
    check_id uuid,
    kind text not null,
    payload jsonb not null,
    created_at timestamptz not null default now(),
    attempts integer not null default 0,
    next_attempt_at timestamptz not null default now(),
    sent_at timestamptz,
    given_up_at timestamptz,
    constraint outbox_pkey primary key (id),
    constraint outbox_channel_id_fkey foreign key (channel_id)
        references notifications.channels (id) on delete cascade,
    constraint outbox_kind_check check (kind in (
        'down', 'up', 'still_down', 'certificate_expiry', 'domain_expiry', 'test')),
    constraint outbox_payload_check check (jsonb_typeof(payload) = 'object'),
    constraint outbox_attempts_check check (attempts >= 0),
    constraint outbox_finished_once_check check (sent_at is null or given_up_at is null)
);
create index outbox_channel_id on notifications.outbox (channel_id);
create index outbox_due on notifications.outbox (next_attempt_at)
    where sent_at is null and given_up_at is null;
create index outbox_finished on notifications.outbox ((coalesce(sent_at, given_up_at)))
    where sent_at is not null or given_up_at is not null;

-- The channel's name is a copy, so an entry keeps it after the channel is
-- deleted; a missing day partition is an error, not a catch-all.
create table notifications.deliveries (
    id uuid not null,
    channel_id uuid,
    channel_name text not null,
    kind text not null,
    at timestamptz not null,
    ok boolean not null,
    reason text,
    code int,
    constraint deliveries_pkey primary key (at, id),
    constraint deliveries_kind_check check (kind in (
        'down', 'up', 'still_down', 'certificate_expiry', 'domain_expiry', 'test')),
    constraint deliveries_reason_check check (reason in (
        'target_not_permitted', 'bad_address', 'secret_unreadable', 'setup_failed',
        'connection_failed', 'tls_failed', 'timed_out', 'http_status', 'no_starttls',
        'smtp_refused', 'not_understood')),
    constraint deliveries_outcome_check check (ok = (reason is null))
) partition by range (at);
create index deliveries_channel_at on notifications.deliveries (channel_id, at desc, id desc)
    where channel_id is not null;

create table notifications.settings (
    id boolean not null default true,
    certificate_days integer[] not null default '{21,14,7}',
    title_template text not null default '{device}: {check} is {status}',
    body_template text not null
        default '{check} on {device} was {previous} and is now {status} at {at}. {message}',
    constraint settings_pkey primary key (id),
    constraint settings_single_row_check check (id),
    constraint settings_certificate_days_check check (
        array_ndims(certificate_days) = 1
        and cardinality(certificate_days) between 1 and 5
        and array_position(certificate_days, null) is null
        and 1 <= all (certificate_days) and 365 >= all (certificate_days)),
    constraint settings_title_template_check check (char_length(title_template) <= 500),
    constraint settings_body_template_check check (char_length(body_template) <= 4000)
);
insert into notifications.settings default values;
