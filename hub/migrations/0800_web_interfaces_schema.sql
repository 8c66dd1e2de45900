-- The web addresses an operator keeps for each device, the certificate
-- accepted for an https one, and the HTTP check suggestions dismissed.
create schema web_interfaces;
grant usage on schema web_interfaces to pelko_runtime;

create table web_interfaces.interfaces (
    id uuid primary key,
    device_id uuid not null,
    label text not null,
    url text not null,
    open_in text not null,
    created_at timestamptz not null,
    constraint interfaces_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint interfaces_label_check check (char_length(label) between 1 and 100),
    -- Also against a writer that skips the rules.
    constraint interfaces_url_check
        check (octet_length(url) <= 2048 and url ~* '^https?://[^[:space:][:cntrl:]#]+$'),
    constraint interfaces_open_in_check check (open_in in ('pelko_tab', 'system_browser'))
);

create index interfaces_device_id_idx
    on web_interfaces.interfaces (device_id, created_at, id);

-- No on-delete rule for the operator: one who accepted a pin stays.
create table web_interfaces.pins (
    interface_id uuid primary key,
    fingerprint_sha256 text not null,
    accepted_by uuid not null,
    accepted_at timestamptz not null,
    constraint pins_interface_id_fkey foreign key (interface_id)
        references web_interfaces.interfaces (id) on delete cascade,
    constraint pins_accepted_by_fkey foreign key (accepted_by) references access.operators (id),
    constraint pins_fingerprint_check check (fingerprint_sha256 ~ '^[0-9a-f]{64}$')
);

create table web_interfaces.dismissed (
    check_id uuid primary key,
    dismissed_at timestamptz not null,
    constraint dismissed_check_id_fkey foreign key (check_id)
        references checks.checks (id) on delete cascade
);

grant select, insert, update, delete on web_interfaces.interfaces, web_interfaces.pins,
    web_interfaces.dismissed to pelko_runtime;
