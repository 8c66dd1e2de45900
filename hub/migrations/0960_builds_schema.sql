-- The release build queue: the releases an operator starts, the enrolled
-- build computers (one per builder token, gone with it), one job per release
-- target, the files each job was given upload addresses for, the updater
-- feed its builder proposed and its log.
create schema builds;
grant usage on schema builds to pelko_runtime;

create table builds.releases (
    id uuid not null,
    version text not null,
    commit_sha text not null,
    created_by uuid not null,
    created_by_name text not null,
    created_at timestamptz not null,
    constraint releases_pkey primary key (id),
    constraint releases_version_check check (
        version ~ '^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})$'),
    constraint releases_commit_check check (commit_sha ~ '^[0-9a-f]{40}$'),
    constraint releases_created_by_fkey foreign key (created_by) references access.operators (id)
);
create index releases_newest on builds.releases (created_at desc, id desc);

create table builds.builders (
    id uuid not null,
    name text not null,
    os text not null,
    arch text not null,
    client_addr inet not null,
    token_id uuid not null,
    enrolled_at timestamptz not null,
    last_seen_at timestamptz,
    constraint builders_pkey primary key (id),
    constraint builders_name_check check (char_length(name) between 1 and 64),
    constraint builders_os_check check (os in ('linux', 'macos')),
    constraint builders_arch_check check (arch in ('x86_64', 'aarch64')),
    constraint builders_token_id_key unique (token_id),
    constraint builders_token_id_fkey foreign key (token_id)
        references access.api_tokens (id) on delete cascade
);

create table builds.jobs (
    id uuid not null,
    release_id uuid not null,
    target text not null,
    version text not null,
    state text not null,
    failure_reason text,
    attempts integer not null default 0,
    builder_id uuid,
    builder_name text,
    lease_ends_at timestamptz,
    log_sequence bigint not null default 0,
    created_at timestamptz not null,
    queued_at timestamptz not null,
    claimed_at timestamptz,
    building_at timestamptz,
    uploading_at timestamptz,
    published_at timestamptz,
    failed_at timestamptz,
    cancelled_at timestamptz,
    state_changed_at timestamptz not null,
    constraint jobs_pkey primary key (id),
    constraint jobs_release_id_fkey foreign key (release_id)
        references builds.releases (id) on delete cascade,
    constraint jobs_target_check check (target in ('linux-x86_64', 'darwin-universal')),
    constraint jobs_state_check check (state in (
        'queued', 'claimed', 'building', 'uploading', 'published', 'failed', 'cancelled')),
    constraint jobs_failure_check check (
        (state = 'failed') = (failure_reason is not null)
        and coalesce(char_length(failure_reason), 0) <= 500),
    constraint jobs_attempts_check check (attempts between 0 and 3),
    constraint jobs_builder_id_fkey foreign key (builder_id)
        references builds.builders (id) on delete set null,
    constraint jobs_lease_check check (
        (state in ('claimed', 'building', 'uploading')) = (lease_ends_at is not null)),
    constraint jobs_log_sequence_check check (log_sequence >= 0),
    constraint jobs_release_target_key unique (release_id, target)
);
-- A version is built at most once per target; a failed or cancelled job
-- frees it.
create unique index jobs_one_build_per_version on builds.jobs (target, version)
    where state not in ('failed', 'cancelled');
-- Claims take the oldest queued job of a target.
create index jobs_queue on builds.jobs (target, created_at, id) where state = 'queued';
create index jobs_leases on builds.jobs (lease_ends_at) where lease_ends_at is not null;
create index jobs_release_id on builds.jobs (release_id);

create table builds.job_files (
    job_id uuid not null,
    name text not null,
    sha256 text not null,
    size_bytes bigint not null,
    constraint job_files_pkey primary key (job_id, name),
    constraint job_files_job_id_fkey foreign key (job_id)
        references builds.jobs (id) on delete cascade,
    constraint job_files_name_check check (name ~ '^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$'),
    constraint job_files_sha256_check check (sha256 ~ '^[0-9a-f]{64}$'),
    constraint job_files_size_check check (size_bytes > 0)
);

create table builds.feeds (
    job_id uuid not null,
    feed text not null,
    reported_at timestamptz not null,
    constraint feeds_pkey primary key (job_id),
    constraint feeds_job_id_fkey foreign key (job_id)
        references builds.jobs (id) on delete cascade,
    constraint feeds_size_check check (octet_length(feed) <= 65536)
);

create table builds.log_lines (
    job_id uuid not null,
    sequence bigint not null,
    text text not null,
    constraint log_lines_pkey primary key (job_id, sequence),
    constraint log_lines_job_id_fkey foreign key (job_id)
        references builds.jobs (id) on delete cascade,
    constraint log_lines_text_check check (octet_length(text) <= 4096)
);

-- The serving login works every table of the queue; the hub's start check
-- refuses write rights that come from default privileges, so they are
-- granted here, table by table.
grant select, insert, update, delete on builds.releases, builds.builders, builds.jobs,
    builds.job_files, builds.feeds, builds.log_lines to pelko_runtime;
