-- How many sessions a device allows at once (null: no limit).
alter table devices.devices
    add column session_limit integer,
    add column record_sessions boolean not null default false,
    add constraint devices_session_limit_check check (session_limit between 1 and 100);
