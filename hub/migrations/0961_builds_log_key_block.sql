-- How many more lines a private key block that a job's last report left
-- open may drop; null when none is open.
alter table builds.jobs
    add column log_key_lines_left integer,
    add constraint jobs_log_key_lines_left_check check (log_key_lines_left between 0 and 200);
