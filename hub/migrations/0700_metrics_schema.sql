-- The metrics area: one row per series, raw samples partitioned by UTC day,
-- minute, hour and day aggregates, and the GPUs found on each device. The
-- serving login owns nothing here: day partitions come and go only through
-- the two functions at the end, which run with the owner's rights.
create schema metrics;
grant usage on schema metrics to pelko_runtime;

create table metrics.series (
    id uuid not null,
    device_id uuid not null,
    kind text not null,
    label text not null default '',
    gpu_index integer,
    constraint series_pkey primary key (id),
    constraint series_device_id_kind_label_key unique (device_id, kind, label),
    constraint series_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint series_kind_check check (kind in (
        'cpu_percent', 'memory_percent', 'memory_bytes', 'disk_percent', 'disk_bytes',
        'network_in_bps', 'network_out_bps', 'uptime_seconds', 'load_1', 'load_5', 'load_15',
        'gpu_percent', 'vram_percent', 'vram_bytes', 'gpu_temperature_c', 'gpu_power_w')),
    constraint series_label_check check (octet_length(label) <= 4096),
    constraint series_gpu_index_check check (gpu_index >= 0)
);

-- No foreign key and no default partition: the retention pass removes the
-- samples of vanished series, and a sample whose day has no partition fails.
create table metrics.samples (
    series_id uuid not null,
    at timestamptz not null,
    value double precision not null,
    constraint samples_pkey primary key (series_id, at)
) partition by range (at);

create table metrics.minute (
    series_id uuid not null,
    bucket timestamptz not null,
    avg double precision not null,
    min double precision not null,
    max double precision not null,
    count integer not null default 1,
    constraint minute_pkey primary key (series_id, bucket),
    constraint minute_series_id_fkey foreign key (series_id)
        references metrics.series (id) on delete cascade,
    constraint minute_count_check check (count >= 1)
);

create table metrics.hour (
    series_id uuid not null,
    bucket timestamptz not null,
    avg double precision not null,
    min double precision not null,
    max double precision not null,
    count integer not null default 1,
    constraint hour_pkey primary key (series_id, bucket),
    constraint hour_series_id_fkey foreign key (series_id)
        references metrics.series (id) on delete cascade,
    constraint hour_count_check check (count >= 1)
);

create table metrics.day (
    series_id uuid not null,
    bucket timestamptz not null,
    avg double precision not null,
    min double precision not null,
    max double precision not null,
    count integer not null default 1,
    constraint day_pkey primary key (series_id, bucket),
    constraint day_series_id_fkey foreign key (series_id)
        references metrics.series (id) on delete cascade,
    constraint day_count_check check (count >= 1)
);

create table metrics.gpus (
    device_id uuid not null,
    index integer not null,
    name text not null,
    vendor text not null,
    has_vram boolean not null default true,
    found_at timestamptz not null default now(),
    constraint gpus_pkey primary key (device_id, index),
    constraint gpus_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint gpus_index_check check (index >= 0),
    constraint gpus_name_check check (char_length(name) <= 512),
    constraint gpus_vendor_check check (vendor in ('nvidia', 'amd', 'intel', 'apple'))
);

-- When GPUs were last looked for on a device, and the boot time seen then.
create table metrics.discovery (
    device_id uuid not null,
    found_at timestamptz not null default now(),
    boot_at timestamptz,
    constraint discovery_pkey primary key (device_id),
    constraint discovery_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade
);

grant select, insert, update, delete on metrics.series, metrics.samples, metrics.minute,
    metrics.hour, metrics.day, metrics.gpus, metrics.discovery to pelko_runtime;

-- Makes the partition of the instant's UTC day. The window is read in UTC
-- wall time, so the session's time zone cannot move it; an existing
-- partition returns before any create, which would lock the parent.
create function metrics.ensure_day_partition(instant timestamptz)
returns void
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    wall timestamp;
    today timestamp := pg_catalog.now() at time zone 'UTC';
    day date;
    child text;
begin
    wall := instant at time zone 'UTC';
    if wall is null or wall < today - interval '31 days' or wall > today + interval '7 days' then
        raise exception 'metrics.ensure_day_partition: % is outside the partition window', instant
            using errcode = 'invalid_parameter_value';
    end if;
    day := wall::date;
    child := 'samples_' || pg_catalog.to_char(day, 'YYYYMMDD');
    if pg_catalog.to_regclass(pg_catalog.format('metrics.%I', child)) is not null then
        return;
    end if;
    begin
        execute pg_catalog.format(
            'create table metrics.%I partition of metrics.samples for values from (%L) to (%L)',
            child,
            pg_catalog.to_char(day, 'YYYY-MM-DD') || ' 00:00:00+00',
            pg_catalog.to_char(day + 1, 'YYYY-MM-DD') || ' 00:00:00+00');
        execute pg_catalog.format(
            'grant select, insert, update, delete on metrics.%I to pelko_runtime', child);
    exception when duplicate_table or unique_violation then
        null;
    end;
end
$$;

-- Drops every day partition before the cut-off; the database clock bounds
-- the caller's, so no "now" in the future drops samples early.
create function metrics.drop_day_partitions_before(cutoff date, instant timestamptz)
returns setof text
language plpgsql
security definer
set search_path = pg_catalog, pg_temp
as $$
declare
    floor date;
    part text;
begin
    floor := (least(instant, pg_catalog.now()) at time zone 'UTC')::date - 30;
    if cutoff is null or cutoff > floor then
        raise exception 'metrics.drop_day_partitions_before: % is inside the sample retention',
            cutoff using errcode = 'insufficient_privilege';
    end if;
    for part in
        select c.relname::text
        from pg_catalog.pg_inherits i
        join pg_catalog.pg_class c on c.oid = i.inhrelid
        join pg_catalog.pg_class p on p.oid = i.inhparent
        join pg_catalog.pg_namespace n on n.oid = p.relnamespace
        where n.nspname = 'metrics' and p.relname = 'samples'
          and c.relname ~ '^samples_[0-9]{8}$'
          and pg_catalog.right(c.relname, 8) < pg_catalog.to_char(cutoff, 'YYYYMMDD')
        order by c.relname collate "C"
    loop
        execute pg_catalog.format('drop table metrics.%I', part);
        return next part;
    end loop;
end
$$;

revoke all on function metrics.ensure_day_partition(timestamptz) from public;
revoke all on function metrics.drop_day_partitions_before(date, timestamptz) from public;
grant execute on function metrics.ensure_day_partition(timestamptz) to pelko_runtime;
grant execute on function metrics.drop_day_partitions_before(date, timestamptz) to pelko_runtime;
