-- The checks area: each check with its settings and the state the scheduler
-- keeps for it, heartbeats partitioned by UTC day, and running counts per
-- minute, hour and day for uptime figures.
create schema checks;
grant usage on schema checks to pelko_runtime;

create table checks.checks (
    id uuid not null,
    device_id uuid not null,
    parent_id uuid,
    parent_type text,
    type text not null,
    name text not null,
    interval_seconds integer not null default 60,
    retries integer not null default 3,
    retry_interval_seconds integer not null default 20,
    degraded_threshold_ms integer not null default 1000,
    invert boolean not null default false,
    paused boolean not null default false,
    config jsonb not null default '{}'::jsonb,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    status text not null default 'unknown',
    failures integer not null default 0,
    next_due_at timestamptz,
    last_beat_at timestamptz,
    cert_not_after timestamptz,
    resolved_ip inet,
    push_token text,
    secrets_sealed bytea,
    constraint checks_pkey primary key (id),
    constraint checks_device_id_id_type_key unique (device_id, id, type),
    constraint checks_device_id_name_key unique (device_id, name),
    constraint checks_push_token_key unique (push_token),
    constraint checks_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    -- Only a group of the same device can be a parent; deleting the group
    -- keeps its members.
    constraint checks_parent_fkey foreign key (device_id, parent_id, parent_type)
        references checks.checks (device_id, id, type) match simple
        on delete set null (parent_id, parent_type) on update no action,
    constraint checks_parent_type_check check (parent_type = 'group'),
    constraint checks_parent_type_set_check check ((parent_id is null) = (parent_type is null)),
    constraint checks_group_parent_check check (type <> 'group' or parent_id is null),
    constraint checks_type_check
        check (type in ('icmp', 'tcp', 'tls', 'http', 'dns', 'push', 'group')),
    constraint checks_name_check check (char_length(name) between 1 and 200),
    constraint checks_interval_seconds_check check (interval_seconds between 10 and 86400),
    constraint checks_retries_check check (retries between 0 and 10),
    constraint checks_retry_interval_seconds_check check (retry_interval_seconds between 5 and 3600),
    constraint checks_degraded_threshold_ms_check check (degraded_threshold_ms between 1 and 600000),
    constraint checks_config_check check (jsonb_typeof(config) = 'object'),
    constraint checks_status_check
        check (status in ('up', 'down', 'degraded', 'maintenance', 'unknown')),
    constraint checks_failures_check check (failures >= 0),
    constraint checks_push_token_check check ((push_token is not null) = (type = 'push'))
);
create index checks_device_id_idx on checks.checks (device_id);
create index checks_next_due_at_idx on checks.checks (next_due_at) where not paused;

-- No default partition: a missing day is an error, not a silent catch-all.
-- No foreign key: retention removes the heartbeats of deleted checks.
create table checks.heartbeats (
    check_id uuid not null,
    at timestamptz not null,
    status text not null,
    response_time_ms integer,
    message text,
    constraint heartbeats_pkey primary key (check_id, at),
    constraint heartbeats_status_check
        check (status in ('up', 'down', 'degraded', 'maintenance', 'unknown')),
    constraint heartbeats_response_time_ms_check check (response_time_ms >= 0),
    constraint heartbeats_message_check check (char_length(message) <= 512)
) partition by range (at);

create table checks.uptime_minute (
    check_id uuid not null,
    bucket timestamptz not null,
    up_count integer not null default 0,
    down_count integer not null default 0,
    degraded_count integer not null default 0,
    maintenance_count integer not null default 0,
    unknown_count integer not null default 0,
    response_count integer not null default 0,
    avg_response_ms real,
    constraint uptime_minute_pkey primary key (check_id, bucket),
    constraint uptime_minute_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade,
    constraint uptime_minute_counts_check check (up_count >= 0 and down_count >= 0
        and degraded_count >= 0 and maintenance_count >= 0 and unknown_count >= 0
        and response_count >= 0),
    constraint uptime_minute_avg_response_ms_check check (avg_response_ms >= 0)
);

create table checks.uptime_hour (
    check_id uuid not null,
    bucket timestamptz not null,
    up_count integer not null default 0,
    down_count integer not null default 0,
    degraded_count integer not null default 0,
    maintenance_count integer not null default 0,
    unknown_count integer not null default 0,
    response_count integer not null default 0,
    avg_response_ms real,
    constraint uptime_hour_pkey primary key (check_id, bucket),
    constraint uptime_hour_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade,
    constraint uptime_hour_counts_check check (up_count >= 0 and down_count >= 0
        and degraded_count >= 0 and maintenance_count >= 0 and unknown_count >= 0
        and response_count >= 0),
    constraint uptime_hour_avg_response_ms_check check (avg_response_ms >= 0)
);

create table checks.uptime_day (
    check_id uuid not null,
    bucket timestamptz not null,
    up_count integer not null default 0,
    down_count integer not null default 0,
    degraded_count integer not null default 0,
    maintenance_count integer not null default 0,
    unknown_count integer not null default 0,
    response_count integer not null default 0,
    avg_response_ms real,
    constraint uptime_day_pkey primary key (check_id, bucket),
    constraint uptime_day_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade,
    constraint uptime_day_counts_check check (up_count >= 0 and down_count >= 0
        and degraded_count >= 0 and maintenance_count >= 0 and unknown_count >= 0
        and response_count >= 0),
    constraint uptime_day_avg_response_ms_check check (avg_response_ms >= 0)
);

grant select, insert, update, delete on checks.checks, checks.heartbeats, checks.uptime_minute,
    checks.uptime_hour, checks.uptime_day to pelko_runtime;

-- The runtime role owns nothing, so it makes and drops day partitions only
-- through these two functions, which run as the owner. The caller's
-- temporary schema is searched last and every name is qualified, so nothing
-- of the caller's runs as the owner.
create function checks.ensure_day_partition(instant timestamptz) returns void
language plpgsql security definer set search_path = pg_catalog, pg_temp as $$
declare
    day date;
    child text;
begin
    if instant is null
       or (instant at time zone 'UTC') < (pg_catalog.now() at time zone 'UTC') - interval '31 days'
       or (instant at time zone 'UTC') > (pg_catalog.now() at time zone 'UTC') + interval '7 days' then
        raise exception 'checks.ensure_day_partition: % is outside the partition window', instant
            using errcode = 'invalid_parameter_value';
    end if;
    day := (instant at time zone 'UTC')::date;
    child := 'heartbeats_' || pg_catalog.to_char(day, 'YYYYMMDD');
    -- A CREATE that fails as a duplicate would still lock the parent.
    if pg_catalog.to_regclass(pg_catalog.format('checks.%I', child)) is not null then
        return;
    end if;
    begin
        execute pg_catalog.format(
            'create table checks.%I partition of checks.heartbeats for values from (%L) to (%L)',
            child,
            pg_catalog.to_char(day, 'YYYY-MM-DD') || ' 00:00:00+00',
            pg_catalog.to_char(day + 1, 'YYYY-MM-DD') || ' 00:00:00+00');
    exception when duplicate_table or unique_violation then
        null;
    end;
end
$$;

create function checks.drop_day_partitions_before(cutoff date, instant timestamptz)
returns setof text
language plpgsql security definer set search_path = pg_catalog, pg_temp as $$
declare
    latest date;
    child text;
begin
    latest := ((pg_catalog.least(instant, pg_catalog.now()) at time zone 'UTC') - interval '30 days')::date;
    if cutoff is null or not cutoff <= latest then
        raise exception 'checks.drop_day_partitions_before: % is inside the heartbeat retention', cutoff
            using errcode = 'insufficient_privilege';
    end if;
    for child in
        select c.relname from pg_catalog.pg_inherits i
        join pg_catalog.pg_class c on c.oid = i.inhrelid
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where i.inhparent = 'checks.heartbeats'::pg_catalog.regclass
          and n.nspname = 'checks'
          and c.relname ~ '^heartbeats_[0-9]{8}$'
          and pg_catalog.to_date(pg_catalog.right(c.relname, 8), 'YYYYMMDD') < cutoff
        order by c.relname
    loop
        execute pg_catalog.format('drop table checks.%I', child);
        return next child;
    end loop;
end
$$;

revoke execute on function checks.ensure_day_partition(timestamptz) from public;
revoke execute on function checks.drop_day_partitions_before(date, timestamptz) from public;
grant execute on function checks.ensure_day_partition(timestamptz) to pelko_runtime;
grant execute on function checks.drop_day_partitions_before(date, timestamptz) to pelko_runtime;
