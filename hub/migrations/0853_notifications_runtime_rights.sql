-- The serving login reads and writes the notification tables; the settings
-- row is changed but never added or removed.
grant select, insert, update, delete on notifications.channels, notifications.check_channels,
    notifications.check_settings, notifications.check_state, notifications.outbox,
    notifications.deliveries to pelko_runtime;
grant select, update on notifications.settings to pelko_runtime;
