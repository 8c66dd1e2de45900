-- The one row of settings a new check starts with; its bounds carry the
-- names of the matching check columns' bounds, so a refused write names the
-- same field.
create table checks.defaults (
    id boolean not null default true,
    interval_seconds integer not null default 60,
    retries integer not null default 3,
    retry_interval_seconds integer not null default 20,
    degraded_threshold_ms integer not null default 1000,
    constraint defaults_pkey primary key (id),
    constraint defaults_id_check check (id),
    constraint checks_interval_seconds_check check (interval_seconds between 10 and 86400),
    constraint checks_retries_check check (retries between 0 and 10),
    constraint checks_retry_interval_seconds_check check (retry_interval_seconds between 5 and 3600),
    constraint checks_degraded_threshold_ms_check check (degraded_threshold_ms between 1 and 600000)
);
insert into checks.defaults default values;

grant select, update on checks.defaults to pelko_runtime;
