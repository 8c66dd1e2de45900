-- A delivery whose target's host name does not resolve is told apart from
-- one whose address the policy refuses.
alter table notifications.deliveries drop constraint deliveries_reason_check;
alter table notifications.deliveries add constraint deliveries_reason_check check (reason in (
    'target_not_permitted', 'bad_address', 'secret_unreadable', 'setup_failed',
    'connection_failed', 'tls_failed', 'timed_out', 'http_status', 'no_starttls',
    'smtp_refused', 'not_understood', 'unresolved'));
