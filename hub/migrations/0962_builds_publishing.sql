-- Publishing: once a builder's upload report is in, its lease ends and the
-- hub owns the job (still uploading) until it is published or fails; the
-- publisher holds it per try and counts its tries. The feed records which
-- platform feeds the hub wrote for a published job.
alter table builds.jobs
    add column publishing_since timestamptz,
    add column publish_held_until timestamptz,
    add column publish_attempts integer not null default 0,
    drop constraint jobs_lease_check,
    add constraint jobs_lease_check check (
        (state in ('claimed', 'building') or (state = 'uploading' and publishing_since is null))
        = (lease_ends_at is not null)),
    add constraint jobs_publishing_check check (publishing_since is null or state = 'uploading'),
    add constraint jobs_publish_held_check check (
        publish_held_until is null or publishing_since is not null),
    add constraint jobs_publish_attempts_check check (publish_attempts between 0 and 3);
create index jobs_publishing on builds.jobs (publishing_since, id)
    where publishing_since is not null;

alter table builds.feeds
    add column written text[],
    add constraint feeds_written_check check (
        written is null or written <@ array['linux-x86_64', 'darwin-aarch64', 'darwin-x86_64']);
