-- Domain registration expiry checks, run at most once an hour.
alter table checks.checks drop constraint checks_type_check;
alter table checks.checks add constraint checks_type_check
    check (type in ('icmp', 'tcp', 'tls', 'http', 'dns', 'push', 'group', 'docker', 'systemd',
                    'snmp', 'tailscale_ping', 'domain_expiry'));
alter table checks.checks
    add column domain_not_after timestamptz,
    add constraint checks_domain_not_after_check
        check (type = 'domain_expiry' or domain_not_after is null),
    add constraint checks_domain_expiry_interval_check
        check (type <> 'domain_expiry' or interval_seconds >= 3600);
