-- The sample floor is one day before the present: the operator's retention
-- setting, not this function, decides how long samples stay.
create or replace function metrics.drop_day_partitions_before(cutoff date, instant timestamptz)
returns setof text
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    floor date;
    part text;
begin
    floor := (least(instant, pg_catalog.now()) at time zone 'UTC')::date - 1;
    if cutoff is null or cutoff > floor then
        raise exception 'metrics.drop_day_partitions_before: % is inside the sample retention',
            cutoff using errcode = 'insufficient_privilege';
    end if;
    for part in
        select c.relname::text
        from pg_catalog.pg_inherits i
        join pg_catalog.pg_class c on c.oid = i.inhrelid
        join pg_catalog.pg_class p on p.oid = i.inhparent
        join pg_catalog.pg_namespace n on n.oid = p.relnamespace
        where n.nspname = 'metrics' and p.relname = 'samples'
          and c.relname ~ '^samples_[0-9]{8}$'
          and pg_catalog.right(c.relname, 8) < pg_catalog.to_char(cutoff, 'YYYYMMDD')
        order by c.relname collate "C"
    loop
        execute pg_catalog.format('drop table metrics.%I', part);
        return next part;
    end loop;
end
$$;

revoke all on function metrics.drop_day_partitions_before(date, timestamptz) from public;
grant execute on function metrics.drop_day_partitions_before(date, timestamptz) to pelko_runtime;
