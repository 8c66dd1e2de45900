-- The project catalogue: projects found from the operator's repositories,
-- the repositories themselves, the deployment signs read from them and the
-- hosting resources proposed from the signs or confirmed by the operator.
create schema projects;
grant usage on schema projects to pelko_runtime;

create table projects.projects (
    id uuid primary key,
    slug text not null,
    name text not null,
    created_at timestamptz not null,
    constraint projects_slug_key unique (slug),
    constraint projects_slug_check
        check (slug ~ '^[a-z0-9]+(-[a-z0-9]+)*$' and char_length(slug) <= 120),
    constraint projects_name_check check (char_length(name) between 1 and 300)
);

create table projects.repositories (
    id uuid primary key,
    project_id uuid not null references projects.projects (id) on delete cascade,
    account_id uuid references sources.accounts (id) on delete set null,
    forge text not null,
    external_id text not null,
    full_name text not null,
    html_url text not null,
    default_branch text,
    private boolean not null,
    archived boolean not null,
    fork boolean not null,
    description text,
    pushed_at timestamptz,
    original jsonb not null,
    left_out_at timestamptz,
    gone_at timestamptz,
    first_seen_at timestamptz not null,
    updated_at timestamptz not null,
    listed_at timestamptz,
    constraint repositories_forge_check check (forge in ('github')),
    constraint repositories_external_id_check check (external_id ~ '^[0-9]{1,20}$'),
    constraint repositories_full_name_check check (char_length(full_name) between 3 and 300),
    constraint repositories_identity unique (forge, external_id)
);

create index repositories_project on projects.repositories (project_id, first_seen_at, id);
create index repositories_account on projects.repositories (account_id);

create table projects.signs (
    repository_id uuid not null references projects.repositories (id) on delete cascade,
    origin text not null,
    sign text not null,
    path text,
    constraint signs_origin_check check (origin in ('tree', 'deployments')),
    constraint signs_sign_check check (sign in ('wrangler_config', 'vercel_json',
        'vercel_deployment', 'dockerfile', 'compose_file', 'shell_conf'))
);

create unique index signs_identity
    on projects.signs (repository_id, origin, sign, coalesce(path, ''));

create table projects.resources (
    id uuid primary key,
    project_id uuid not null references projects.projects (id) on delete cascade,
    kind text not null,
    state text not null,
    found_at timestamptz not null,
    confirmed_at timestamptz,
    confirmed_by text,
    constraint resources_kind_check
        check (kind in ('cloudflare', 'vercel', 'server', 'desktop_application')),
    constraint resources_state_check check (state in ('found', 'confirmed')),
    constraint resources_confirmed_by_check check (confirmed_by in ('operator', 'provider')),
    constraint resources_one_per_kind unique (project_id, kind),
    constraint resources_confirmed
        check ((state = 'confirmed') = (confirmed_at is not null and confirmed_by is not null))
);

-- The hub's login sets no default privileges, so the rights are granted here.
grant select, insert, update, delete
    on projects.projects, projects.repositories, projects.signs, projects.resources
    to pelko_runtime;
