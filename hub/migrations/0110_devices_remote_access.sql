-- Remote desktop settings, one RDP and one VNC row per device that a
-- trigger adds with every new device, so readers join without outer joins;
-- the device's hardware address, metrics source and transfer switches; and
-- a site's wake relay.
create table devices.rdp_settings (
    device_id uuid primary key,
    enabled boolean not null default false,
    port integer not null default 3389,
    username text not null default '',
    domain text,
    security text not null default 'nla',
    ignore_certificate boolean not null default false,
    resize_method text not null default 'display_update',
    audio_out boolean not null default true,
    microphone boolean not null default false,
    shared_drive boolean not null default false,
    constraint rdp_settings_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint rdp_settings_port_check check (port between 1 and 65535),
    constraint rdp_settings_security_check
        check (security in ('any', 'nla', 'nla_ext', 'tls', 'vmconnect', 'rdp')),
    constraint rdp_settings_resize_method_check
        check (resize_method in ('display_update', 'reconnect'))
);

create table devices.vnc_settings (
    device_id uuid primary key,
    enabled boolean not null default false,
    port integer not null default 5900,
    username text,
    constraint vnc_settings_device_id_fkey foreign key (device_id)
        references devices.devices (id) on delete cascade,
    constraint vnc_settings_port_check check (port between 1 and 65535)
);

insert into devices.rdp_settings (device_id) select id from devices.devices;
insert into devices.vnc_settings (device_id) select id from devices.devices;

create function devices.add_remote_access_settings() returns trigger
language plpgsql as $$
begin
    insert into devices.rdp_settings (device_id) values (new.id);
    insert into devices.vnc_settings (device_id) values (new.id);
    return new;
end
$$;

create trigger devices_add_remote_access_settings
    after insert on devices.devices
    for each row execute function devices.add_remote_access_settings();

alter table devices.devices
    add column mac_address macaddr,
    add column metrics_source text not null default 'none',
    add column transfer_upload boolean not null default true,
    add column transfer_download boolean not null default true,
    add column transfer_copy boolean not null default true,
    add column transfer_paste boolean not null default true,
    add constraint devices_metrics_source_check check (metrics_source in ('none', 'ssh'));

alter table devices.sites
    add column wake_relay_device_id uuid,
    add constraint sites_wake_relay_device_id_fkey foreign key (wake_relay_device_id)
        references devices.devices (id) on delete set null;

grant select, insert, update, delete on devices.rdp_settings, devices.vnc_settings
    to pelko_runtime;
