-- Sessions are not recorded; the flag never had a reader.
alter table devices.devices drop column record_sessions;
