-- The hub records no session content: the recordings go.
drop table sessions.recordings;
