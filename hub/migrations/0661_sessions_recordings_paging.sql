-- Newest-first lists of recordings, of all devices and of one.
create index recordings_started_at_id_idx on sessions.recordings (started_at desc, id desc);
create index recordings_device_started_at_idx
    on sessions.recordings (device_id, started_at desc, id desc);
