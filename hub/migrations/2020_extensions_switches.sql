-- Which switchable areas the operator set on or off; a missing row is off.
create schema extensions;

create table extensions.switches (
    key text primary key check (key ~ '^[a-z][a-z_]*$' and length(key) <= 40),
    is_on boolean not null,
    changed_at timestamptz not null,
    changed_by text not null
);

-- The hub's login reads and writes switches; rows are never deleted.
grant usage on schema extensions to pelko_runtime;
grant select, insert, update on extensions.switches to pelko_runtime;
