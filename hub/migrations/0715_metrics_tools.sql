-- The tool inventory an agent reports: its platform, each tool with its
-- version or a fixed reason code (never text from the device), and the
-- compiler targets of its build toolchain.
create table metrics.inventories (
    device_id uuid not null,
    architecture text not null,
    os text not null,
    os_version text not null,
    found_at timestamptz not null,
    constraint inventories_pkey primary key (device_id),
    constraint inventories_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint inventories_architecture_check check (architecture in ('aarch64', 'x86_64')),
    constraint inventories_os_check check (os in ('macos', 'linux')),
    constraint inventories_os_version_check check (os_version ~ '^[0-9A-Za-z.+_-]{1,64}$')
);

create table metrics.tools (
    device_id uuid not null,
    name text not null,
    version text,
    reason text,
    constraint tools_pkey primary key (device_id, name),
    constraint tools_device_id_fkey foreign key (device_id)
        references metrics.inventories (device_id) on delete cascade,
    constraint tools_name_check check (name ~ '^[0-9a-z_.-]{1,64}$'),
    constraint tools_version_check check (version ~ '^[0-9A-Za-z.+_-]{1,64}$'),
    constraint tools_reason_check check (reason in ('timed_out', 'exited', 'no_version', 'failed')),
    constraint tools_version_or_reason_check check ((version is null) <> (reason is null))
);

create table metrics.build_targets (
    device_id uuid not null,
    target text not null,
    constraint build_targets_pkey primary key (device_id, target),
    constraint build_targets_device_id_fkey foreign key (device_id)
        references metrics.inventories (device_id) on delete cascade,
    constraint build_targets_target_check check (target ~ '^[0-9a-z_.-]{1,64}$')
);

grant select, insert, update, delete on metrics.inventories, metrics.tools, metrics.build_targets
    to pelko_runtime;
