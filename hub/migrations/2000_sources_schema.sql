-- Source accounts (one connected installation of the hub's own App each) and
-- the record of their sync runs.
create schema sources;
grant usage on schema sources to pelko_runtime;

create table sources.accounts (
    id uuid primary key,
    source text not null,
    label text not null,
    instance_key text not null,
    credential_id uuid references credentials.source_secrets (id),
    sync_state jsonb not null default '{}'::jsonb,
    last_started_at timestamptz,
    last_sync_at timestamptz,
    last_error_kind text,
    last_error text,
    failure_count integer not null default 0,
    next_sync_at timestamptz not null,
    paused_at timestamptz,
    run_generation bigint not null default 0,
    run_until timestamptz,
    created_at timestamptz not null,
    constraint accounts_source_check
        check (source ~ '^[a-z][a-z0-9_]*$' and length(source) <= 40),
    constraint accounts_label_check check (length(label) between 1 and 64),
    constraint accounts_instance_key_check check (length(instance_key) between 1 and 128),
    constraint accounts_sync_state_check check (jsonb_typeof(sync_state) = 'object'),
    constraint accounts_last_error_kind_check
        check (last_error_kind in ('auth', 'rate_limit', 'provider', 'network', 'store')),
    constraint accounts_last_error_check check (length(last_error) <= 200),
    constraint accounts_failure_count_check check (failure_count >= 0),
    constraint accounts_instance unique (source, instance_key)
);

create table sources.sync_runs (
    id uuid primary key,
    account_id uuid not null references sources.accounts (id) on delete cascade,
    trigger text not null,
    started_at timestamptz not null,
    ended_at timestamptz,
    outcome text,
    inserted integer not null default 0,
    changed integer not null default 0,
    unchanged integer not null default 0,
    removed integer not null default 0,
    problems jsonb not null default '[]'::jsonb,
    error text,
    constraint sync_runs_trigger_check check (trigger in ('connect', 'schedule', 'manual')),
    constraint sync_runs_outcome_check check (outcome in ('ok', 'failed', 'stopped')),
    constraint sync_runs_inserted_check check (inserted >= 0),
    constraint sync_runs_changed_check check (changed >= 0),
    constraint sync_runs_unchanged_check check (unchanged >= 0),
    constraint sync_runs_removed_check check (removed >= 0),
    constraint sync_runs_problems_check check (jsonb_typeof(problems) = 'array'),
    constraint sync_runs_error_check check (length(error) <= 200)
);

create index sync_runs_newest on sources.sync_runs (account_id, started_at desc);

-- The hub's login sets no default privileges, so the rights are granted here.
grant select, insert, update, delete on sources.accounts, sources.sync_runs to pelko_runtime;
