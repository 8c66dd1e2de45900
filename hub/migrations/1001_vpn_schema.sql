-- The VPN warnings already written: one row per node key, kind and key
-- expiry, so that a warning is neither repeated at the next read nor after
-- a restart, while a renewed key starts its warnings again.
create schema vpn;
grant usage on schema vpn to pelko_runtime;

create table vpn.warnings (
    node_key text not null,
    kind text not null,
    key_expiry timestamptz,
    written_at timestamptz not null,
    constraint warnings_node_key_check
        check (node_key like 'nodekey:%' and length(node_key) <= 80),
    constraint warnings_kind_check
        check (kind in ('expiry_30', 'expiry_14', 'expiry_7', 'expiry_1', 'tagged_expiry',
                        'not_in_pelko')),
    constraint warnings_once unique nulls not distinct (node_key, kind, key_expiry)
);

-- Rows are only ever added.
grant select, insert on vpn.warnings to pelko_runtime;
