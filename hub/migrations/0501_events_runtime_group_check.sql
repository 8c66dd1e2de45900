-- The logs are only safe from the hub if its group role is a plain group.
do $$
declare
    r record;
begin
    select * into r from pg_catalog.pg_roles where rolname = 'pelko_runtime';
    if not found then
        raise exception 'pelko_runtime is missing; migration 0001 creates it';
    end if;
    if r.rolcanlogin or r.rolsuper or r.rolcreaterole or r.rolcreatedb or r.rolbypassrls
       or exists (select 1 from pg_catalog.pg_auth_members m where m.member = r.oid) then
        raise exception 'pelko_runtime exists with more rights than a plain NOLOGIN group';
    end if;
end
$$;
