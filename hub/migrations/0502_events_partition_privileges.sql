-- A new partition takes the owner's default privileges (which give the
-- runtime group update and delete): reset every partition to select and
-- insert for the runtime group and nothing for anybody else.
create or replace function events.ensure_day_partition(parent text, instant timestamptz)
returns void
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    day date := (instant at time zone 'UTC')::date;
    child text := parent || '_' || pg_catalog.to_char(day, 'YYYYMMDD');
    grantee_name text;
begin
    if (parent collate "C") not in ('event_log', 'audit_log') then
        raise exception 'events.ensure_day_partition: unknown table %', parent
            using errcode = 'invalid_parameter_value';
    end if;
    -- Return before any create: a create of an existing partition locks the
    -- parent first, and writers appending in opposite orders would deadlock.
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
        execute pg_catalog.format('revoke all on events.%I from public cascade', child);
        for grantee_name in
            select distinct r.rolname
            from pg_catalog.pg_class c
            cross join lateral pg_catalog.aclexplode(c.relacl) a
            join pg_catalog.pg_roles r on r.oid = a.grantee
            where c.oid = pg_catalog.format('events.%I', child)::pg_catalog.regclass
              and a.grantee <> c.relowner and a.grantee <> 0
        loop
            execute pg_catalog.format('revoke all on events.%I from %I cascade', child,
                                      grantee_name);
        end loop;
        execute pg_catalog.format('grant select, insert on events.%I to pelko_runtime', child);
    exception when duplicate_table or unique_violation then
        null;
    end;
end
$$;

revoke all on function events.ensure_day_partition(text, timestamptz) from public;
grant execute on function events.ensure_day_partition(text, timestamptz) to pelko_runtime;

do $$
declare
    part record;
    grantee_name text;
begin
    for part in
        select c.oid, c.relname::text as name, c.relowner
        from pg_catalog.pg_inherits i
        join pg_catalog.pg_class c on c.oid = i.inhrelid
        join pg_catalog.pg_class p on p.oid = i.inhparent
        join pg_catalog.pg_namespace n on n.oid = p.relnamespace
        where n.nspname = 'events' and p.relname in ('event_log', 'audit_log')
    loop
        execute pg_catalog.format('revoke all on events.%I from public cascade', part.name);
        for grantee_name in
            select distinct r.rolname
            from pg_catalog.pg_class c
            cross join lateral pg_catalog.aclexplode(c.relacl) a
            join pg_catalog.pg_roles r on r.oid = a.grantee
            where c.oid = part.oid and a.grantee <> part.relowner and a.grantee <> 0
        loop
            execute pg_catalog.format('revoke all on events.%I from %I cascade', part.name,
                                      grantee_name);
        end loop;
        execute pg_catalog.format('grant select, insert on events.%I to pelko_runtime',
                                  part.name);
    end loop;
end
$$;
