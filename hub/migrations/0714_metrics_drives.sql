-- Per-drive activity series, and the drives each device's listing showed.
alter table metrics.series drop constraint series_kind_check;
alter table metrics.series add constraint series_kind_check check (kind in (
    'cpu_percent', 'memory_percent', 'memory_bytes', 'disk_percent', 'disk_bytes',
    'network_in_bps', 'network_out_bps', 'uptime_seconds', 'load_1', 'load_5', 'load_15',
    'gpu_percent', 'vram_percent', 'vram_bytes', 'gpu_temperature_c', 'gpu_power_w',
    'gpu_memory_bytes', 'disk_read_bps', 'disk_write_bps', 'disk_busy_percent'));

-- Writers replace a device's rows together, so a reader sees the old list
-- or the new one.
create table metrics.drives (
    device_id uuid not null,
    name text not null,
    kind text not null,
    size_bytes bigint not null,
    mounts text[] not null default '{}',
    found_at timestamptz not null,
    constraint drives_pkey primary key (device_id, name),
    constraint drives_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint drives_name_check check (octet_length(name) between 1 and 128),
    constraint drives_kind_check check (kind in ('nvme', 'ssd', 'hdd', 'disk')),
    constraint drives_size_bytes_check check (size_bytes > 0),
    constraint drives_mounts_check check (cardinality(mounts) <= 32)
);

grant select, insert, update, delete on metrics.drives to pelko_runtime;
