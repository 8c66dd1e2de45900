-- The access area's schema, and the group role the serving login belongs to.
-- The hub serves as a member of pelko_runtime, which owns nothing and gets
-- only the rights each area grants it.
do $$
begin
    if not exists (select from pg_catalog.pg_roles where rolname = 'pelko_runtime') then
        create role pelko_runtime nologin;
    end if;
end
$$;

create schema access;
grant usage on schema access to pelko_runtime;

-- The client networks the hub serves. Rows labelled
-- "PELKO_PERMITTED_NETWORKS" mirror that setting and are rewritten at every
-- start; rows under other labels are the operator's own.
create table access.permitted_networks (
    id uuid primary key,
    cidr cidr not null,
    label text not null,
    constraint permitted_networks_cidr_key unique (cidr)
);
grant select, insert, delete on access.permitted_networks to pelko_runtime;
