-- The event log takes entries from the notification area too: its channel
-- changes and the deliveries it gives up.
alter table events.event_log drop constraint event_log_source_check;
alter table events.event_log add constraint event_log_source_check
    check (source in ('check', 'session', 'device', 'access', 'hub', 'metrics', 'notification'));
