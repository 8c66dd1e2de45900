-- The Linux distribution token read from the device's os-release file.
alter table devices.devices
    add column distribution text,
    add constraint devices_distribution_check check (distribution ~ '^[a-z0-9._-]{1,32}$');
