-- The delivery log's day partitions are made and dropped by these two
-- functions, owned by the migration role: the serving login owns no table
-- and may only call them. Every name is schema-qualified and the temporary
-- schema comes last, so a caller's temporary objects shadow nothing.

-- Makes the partition of the instant's UTC day. The window is read in UTC
-- wall time, so the session's time zone cannot move it; an existing
-- partition returns before any create, which would lock the parent.
create function notifications.ensure_day_partition(instant timestamptz)
returns void
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    wall timestamp;
    today timestamp := pg_catalog.now() at time zone 'UTC';
    day date;
    child text;
begin
    wall := instant at time zone 'UTC';
    if wall is null or wall < today - interval '31 days' or wall > today + interval '7 days' then
        raise exception 'notifications.ensure_day_partition: % is outside the partition window',
            instant using errcode = 'invalid_parameter_value';
    end if;
    day := wall::date;
    child := 'deliveries_' || pg_catalog.to_char(day, 'YYYYMMDD');
    if pg_catalog.to_regclass(pg_catalog.format('notifications.%I', child)) is not null then
        return;
    end if;
    begin
        execute pg_catalog.format(
            'create table notifications.%I partition of notifications.deliveries '
            'for values from (%L) to (%L)',
            child,
            pg_catalog.to_char(day, 'YYYY-MM-DD') || ' 00:00:00+00',
            pg_catalog.to_char(day + 1, 'YYYY-MM-DD') || ' 00:00:00+00');
        execute pg_catalog.format(
            'grant select, insert, update, delete on notifications.%I to pelko_runtime', child);
    exception when duplicate_table or unique_violation then
        null;
    end;
end
$$;

-- Drops every day partition before the cut-off, which must leave the
-- shortest delivery retention (7 days) in place; the database clock bounds
-- the caller's, so no "now" in the future drops entries early.
create function notifications.drop_day_partitions_before(cutoff date, instant timestamptz)
returns setof text
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    latest date;
    part text;
begin
    latest := (least(instant, pg_catalog.now()) at time zone 'UTC')::date - 7;
    if cutoff is null or latest is null or cutoff > latest then
        raise exception 'notifications.drop_day_partitions_before: % is inside the delivery retention',
            cutoff using errcode = 'insufficient_privilege';
    end if;
    for part in
        select c.relname::text
        from pg_catalog.pg_inherits i
        join pg_catalog.pg_class c on c.oid = i.inhrelid
        join pg_catalog.pg_namespace cn on cn.oid = c.relnamespace
        join pg_catalog.pg_class p on p.oid = i.inhparent
        join pg_catalog.pg_namespace n on n.oid = p.relnamespace
        where n.nspname = 'notifications' and p.relname = 'deliveries'
          and cn.nspname = 'notifications'
          and c.relname ~ '^deliveries_[0-9]{8}$'
          and pg_catalog.right(c.relname, 8) < pg_catalog.to_char(cutoff, 'YYYYMMDD')
        order by c.relname collate "C"
    loop
        execute pg_catalog.format('drop table notifications.%I', part);
        return next part;
    end loop;
end
$$;

revoke all on function notifications.ensure_day_partition(timestamptz) from public;
revoke all on function notifications.drop_day_partitions_before(date, timestamptz) from public;
grant execute on function notifications.ensure_day_partition(timestamptz) to pelko_runtime;
grant execute on function notifications.drop_day_partitions_before(date, timestamptz)
    to pelko_runtime;
