-- The inventory: sites, their devices, each device's tags and its SSH
-- settings. Names and subnets are kept unique here, so two requests racing
-- for one name cannot both pass.
create schema devices;

create table devices.sites (
    id uuid primary key,
    name text not null,
    subnet cidr not null,
    constraint sites_name_key unique (name),
    constraint sites_subnet_key unique (subnet),
    constraint sites_subnet_no_overlap exclude using gist (subnet inet_ops with &&)
);

create table devices.devices (
    id uuid primary key,
    site_id uuid not null,
    name text not null,
    host text not null,
    ip inet,
    kind text not null,
    os text not null,
    maintenance boolean not null default false,
    created_at timestamptz not null,
    updated_at timestamptz not null,
    -- No delete action: a site that still has devices cannot go.
    constraint devices_site_id_fkey foreign key (site_id) references devices.sites (id),
    constraint devices_name_key unique (name),
    constraint devices_os_check check (os in ('linux', 'macos', 'windows', 'other'))
);
create index devices_site_id_idx on devices.devices (site_id);

create table devices.device_tags (
    device_id uuid not null,
    tag text not null,
    primary key (device_id, tag),
    constraint device_tags_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade
);
create index device_tags_tag_idx on devices.device_tags (tag);

-- Written together with its device; a device without this row is not read.
create table devices.ssh_settings (
    device_id uuid primary key,
    enabled boolean not null,
    port integer not null default 22,
    username text not null,
    auth text not null,
    constraint ssh_settings_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint ssh_settings_port_check check (port between 1 and 65535),
    constraint ssh_settings_auth_check check (auth in ('password', 'private_key'))
);

grant usage on schema devices to pelko_runtime;
grant select, insert, update, delete on devices.sites, devices.devices, devices.device_tags,
    devices.ssh_settings to pelko_runtime;
