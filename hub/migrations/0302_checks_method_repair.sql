-- Checks an operator edited are never repaired by the hub; each other check
-- is tried once.
alter table checks.checks
    add column operator_edited boolean not null default false,
    add column repair_tried_at timestamptz;

do $$
begin
    if pg_catalog.to_regclass('events.audit_log') is not null then
        execute 'update checks.checks c set operator_edited = true where exists ('
             || 'select 1 from events.audit_log a where a.target_type = ''check'' '
             || 'and a.action = ''update'' and a.target_id = c.id::text)';
    end if;
end
$$;
