-- Container, service unit, SNMP and tailnet checks.
alter table checks.checks drop constraint checks_type_check;
alter table checks.checks add constraint checks_type_check
    check (type in ('icmp', 'tcp', 'tls', 'http', 'dns', 'push', 'group', 'docker', 'systemd',
                    'snmp', 'tailscale_ping'));
