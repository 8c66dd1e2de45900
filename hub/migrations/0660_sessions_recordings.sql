-- Recordings of session content, one per session at most, each sealed
-- under its own key and kept until it expires.
create table sessions.recordings (
    id uuid primary key,
    session_id uuid not null
        constraint recordings_session_id_key unique
        constraint recordings_session_id_fkey
        references sessions.sessions (id) on delete restrict,
    device_id uuid,
    device_name text not null,
    protocol text not null,
    format text not null constraint recordings_format_check
        check (format in ('guacamole', 'asciicast')),
    key_sealed bytea not null,
    started_at timestamptz not null,
    ended_at timestamptz,
    size_bytes bigint not null default 0,
    complete boolean not null default false,
    stopped_reason text constraint recordings_stopped_reason_check
        check (stopped_reason in ('size_limit', 'disk_full', 'write_failed')),
    expires_at timestamptz not null
);

create index recordings_expires_at_idx on sessions.recordings (expires_at);

grant select, insert on sessions.recordings to pelko_runtime;
grant update (ended_at, size_bytes, complete, stopped_reason, expires_at)
    on sessions.recordings to pelko_runtime;
