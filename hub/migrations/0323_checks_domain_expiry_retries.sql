-- A domain expiry check never retries, so registries are not asked more often.
update checks.checks set retries = 0 where type = 'domain_expiry';
alter table checks.checks add constraint checks_domain_expiry_retries_check
    check (type <> 'domain_expiry' or retries = 0);
