-- Maintenance windows: one row per window with its timing rule as a JSON
-- document whose own kind tag must agree with the kind column, and one row
-- per target. Targets name devices and checks by id only.
create schema maintenance;
grant usage on schema maintenance to pelko_runtime;

create table maintenance.windows (
    id uuid primary key,
    name text not null,
    kind text not null,
    timezone text not null,
    rule jsonb not null,
    active_manual boolean not null default false,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint windows_name_key unique (name),
    constraint windows_kind_check check (kind in ('manual', 'single', 'recurring_interval',
                                                   'recurring_weekday', 'recurring_day_of_month')),
    constraint windows_rule_kind_check check (rule ->> 'kind' = kind),
    constraint windows_active_manual_check check (kind = 'manual' or not active_manual)
);

create table maintenance.window_targets (
    window_id uuid not null,
    target_type text not null,
    target text not null,
    constraint window_targets_pkey primary key (window_id, target_type, target),
    constraint window_targets_window_id_fkey foreign key (window_id)
        references maintenance.windows (id) on delete cascade,
    constraint window_targets_target_type_check check (target_type in ('device', 'check', 'tag'))
);

grant select, insert, update, delete on maintenance.windows, maintenance.window_targets
    to pelko_runtime;
