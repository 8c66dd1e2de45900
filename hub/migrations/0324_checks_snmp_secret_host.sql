-- SNMP secrets sealed before the seal named a host are taken to have been
-- entered for the device's current host.
alter table checks.checks add column snmp_legacy_host text;
update checks.checks c set snmp_legacy_host = d.host
from devices.devices d
where d.id = c.device_id and c.type = 'snmp' and c.secrets_sealed is not null;
alter table checks.checks add constraint checks_snmp_legacy_host_check
    check (snmp_legacy_host is null or (type = 'snmp' and secrets_sealed is not null));
