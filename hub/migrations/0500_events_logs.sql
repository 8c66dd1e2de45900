-- The event log and the audit log: append-only, partitioned by UTC day.
-- The runtime group may read and append; day partitions come and go only
-- through the two functions below, which run with the owner's rights.
create schema events;
grant usage on schema events to pelko_runtime;

create table events.event_log (
    id uuid not null,
    at timestamptz not null,
    severity text not null check (severity in ('info', 'warning', 'error')),
    source text not null
        constraint event_log_source_check
        check (source in ('check', 'session', 'device', 'access', 'hub')),
    device_id uuid,
    device_name text,
    message text not null,
    primary key (at, id),
    constraint event_log_device_pair check ((device_id is null) = (device_name is null))
) partition by range (at);

create index event_log_device_at on events.event_log (device_id, at desc)
    where device_id is not null;

create table events.audit_log (
    id uuid not null,
    at timestamptz not null,
    operator_id uuid not null,
    operator_name text not null,
    action text not null,
    target_type text not null,
    target_id text not null,
    client_addr inet not null,
    change jsonb not null,
    primary key (at, id)
) partition by range (at);

create index audit_log_target_at on events.audit_log (target_type, target_id, at desc);

grant select, insert on events.event_log, events.audit_log to pelko_runtime;
revoke update, delete, truncate on events.event_log, events.audit_log from pelko_runtime;

create function events.ensure_day_partition(parent text, instant timestamptz)
returns void
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    day date := (instant at time zone 'UTC')::date;
    child text := parent || '_' || pg_catalog.to_char(day, 'YYYYMMDD');
begin
    if (parent collate "C") not in ('event_log', 'audit_log') then
        raise exception 'events.ensure_day_partition: unknown table %', parent
            using errcode = 'invalid_parameter_value';
    end if;
    if exists (select 1 from pg_catalog.pg_class c
               join pg_catalog.pg_namespace n on n.oid = c.relnamespace
               where n.nspname = 'events' and c.relname = child) then
        return;
    end if;
    begin
        execute pg_catalog.format(
            'create table events.%I partition of events.%I for values from (%L) to (%L)',
            child, parent,
            pg_catalog.to_char(day, 'YYYY-MM-DD') || ' 00:00:00+00',
            pg_catalog.to_char(day + 1, 'YYYY-MM-DD') || ' 00:00:00+00');
        execute pg_catalog.format('grant select, insert on events.%I to pelko_runtime', child);
    exception when duplicate_table or unique_violation then
        null;
    end;
end
$$;

create function events.drop_day_partitions_before(parent text, cutoff date, instant timestamptz)
returns setof text
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    retention interval;
    latest date;
    part text;
begin
    if (parent collate "C") = 'event_log' then
        retention := interval '90 days';
    elsif (parent collate "C") = 'audit_log' then
        retention := interval '1 year';
    else
        raise exception 'events.drop_day_partitions_before: unknown table %', parent
            using errcode = 'invalid_parameter_value';
    end if;
    -- The database clock bounds the caller's: no "now" in the future drops early.
    latest := ((least(instant, pg_catalog.now()) at time zone 'UTC') - retention)::date;
    if cutoff is null or cutoff > latest then
        raise exception 'events.drop_day_partitions_before: % is inside the retention of %',
            cutoff, parent using errcode = 'insufficient_privilege';
    end if;
    for part in
        select c.relname::text
        from pg_catalog.pg_inherits i
        join pg_catalog.pg_class c on c.oid = i.inhrelid
        join pg_catalog.pg_class p on p.oid = i.inhparent
        join pg_catalog.pg_namespace n on n.oid = p.relnamespace
        where n.nspname = 'events' and p.relname = parent
          and c.relname ~ ('^' || parent || '_[0-9]{8}$')
          and pg_catalog.right(c.relname, 8) < pg_catalog.to_char(cutoff, 'YYYYMMDD')
        order by c.relname collate "C"
    loop
        execute pg_catalog.format('drop table events.%I', part);
        return next part;
    end loop;
end
$$;

revoke all on function events.ensure_day_partition(text, timestamptz) from public;
revoke all on function events.drop_day_partitions_before(text, date, timestamptz) from public;
grant execute on function events.ensure_day_partition(text, timestamptz) to pelko_runtime;
grant execute on function events.drop_day_partitions_before(text, date, timestamptz)
    to pelko_runtime;
