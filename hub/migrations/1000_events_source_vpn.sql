-- The event log takes entries from the VPN reader too: its key-expiry and
-- not-in-Pelko warnings.
alter table events.event_log drop constraint event_log_source_check;
alter table events.event_log add constraint event_log_source_check
    check (source in ('check', 'session', 'device', 'access', 'hub', 'metrics', 'notification',
                      'vpn'));
