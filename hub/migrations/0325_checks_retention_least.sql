-- The earlier of the two instants is taken with LEAST, which is an expression
-- of the language and not a function of pg_catalog (no search path can
-- shadow it either).
create or replace function checks.drop_day_partitions_before(cutoff date, instant timestamptz)
returns setof text
language plpgsql security definer set search_path = pg_catalog, pg_temp as $$
declare
    latest date;
    child text;
begin
    -- The database clock bounds the caller's: a caller cannot claim a later
    -- "now" to drop heartbeats early.
    latest := ((least(instant, pg_catalog.now()) at time zone 'UTC') - interval '1 day')::date;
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
