-- When the hub first stored each series, to bound the series a device may
-- add in an hour. Older series were not created in the last hour; every
-- later insert gives its own time.
alter table metrics.series add column created_at timestamptz not null default '-infinity';
alter table metrics.series alter column created_at drop default;
create index series_device_id_created_at on metrics.series (device_id, created_at);
