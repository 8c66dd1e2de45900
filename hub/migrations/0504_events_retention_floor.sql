-- The event log's floor follows the lowest event retention an operator can
-- choose: 30 days. The audit log keeps a year.
create or replace function events.drop_day_partitions_before(parent text, cutoff date,
                                                             instant timestamptz)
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
        retention := interval '30 days';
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

revoke all on function events.drop_day_partitions_before(text, date, timestamptz) from public;
grant execute on function events.drop_day_partitions_before(text, date, timestamptz)
    to pelko_runtime;
