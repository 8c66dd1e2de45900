-- Remote sessions: one row per terminal or desktop session, kept after it
-- ends, and the one accepted SSH host key of each device. The history
-- outlives the device, so sessions name it without a foreign key.
create schema sessions;
grant usage on schema sessions to pelko_runtime;

create table sessions.sessions (
    id uuid primary key,
    device_id uuid,
    device_name text not null,
    protocol text not null,
    operator_id uuid not null,
    operator_name text not null,
    client_addr inet not null,
    started_at timestamptz not null,
    ended_at timestamptz,
    end_reason text,
    constraint sessions_protocol_check check (protocol in ('ssh')),
    constraint sessions_end_reason_check check (end_reason in (
        'operator', 'remote_closed', 'gateway_error', 'auth_failed', 'host_key_mismatch',
        'protocol_error', 'timeout', 'hub_shutdown')),
    constraint sessions_end_pair_check check ((ended_at is null) = (end_reason is null))
);

create index sessions_started_at_id_idx on sessions.sessions (started_at desc, id desc);
create index sessions_device_started_at_idx
    on sessions.sessions (device_id, started_at desc, id desc);
create index sessions_open_idx on sessions.sessions (started_at desc, id desc)
    where ended_at is null;

-- The serving hub starts a session and sets its end; it never deletes one
-- or changes who, what or when it started.
grant select, insert on sessions.sessions to pelko_runtime;
grant update (ended_at, end_reason) on sessions.sessions to pelko_runtime;

-- The key an operator accepted for a device, which every SSH connection to
-- it pins. The text checks keep anything that could break a known-hosts
-- line out, and the fingerprint always that of the stored key.
create table sessions.host_keys (
    device_id uuid primary key
        constraint host_keys_device_id_fkey references devices.devices (id) on delete cascade,
    algorithm text not null,
    fingerprint_sha256 text not null,
    public_key text not null,
    first_seen_at timestamptz not null,
    accepted_at timestamptz not null,
    accepted_by uuid not null
        constraint host_keys_accepted_by_fkey references access.operators (id),
    constraint host_keys_algorithm_check check (algorithm ~ '^[A-Za-z0-9@._+-]{1,64}$'),
    constraint host_keys_public_key_check check (
        char_length(public_key) between 4 and 10920
        and public_key ~ '^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$'),
    -- Both guarded checks yield null for a text that is not base64, so that
    -- host_keys_public_key_check refuses it before decode could raise.
    constraint host_keys_public_key_canonical check (
        case when public_key ~ '^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$'
        then translate(encode(decode(public_key, 'base64'), 'base64'), E'\n', '') = public_key
        end),
    constraint host_keys_fingerprint_check check (fingerprint_sha256 ~ '^SHA256:[A-Za-z0-9+/]{43}$'),
    constraint host_keys_fingerprint_matches_key check (
        case when public_key ~ '^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$'
        then fingerprint_sha256
            = 'SHA256:' || rtrim(encode(sha256(decode(public_key, 'base64')), 'base64'), '=')
        end)
);

-- An acceptance replaces every column but the device; no row is deleted
-- but with its device.
grant select, insert on sessions.host_keys to pelko_runtime;
grant update (algorithm, fingerprint_sha256, public_key, first_seen_at, accepted_at, accepted_by)
    on sessions.host_keys to pelko_runtime;
