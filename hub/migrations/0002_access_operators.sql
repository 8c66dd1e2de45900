-- The one operator account, the tokens issued under it and the sign-in
-- attempts that the throttle counts.
create table access.operators (
    id uuid primary key,
    username text not null unique check (username ~ '^[A-Za-z0-9._-]{1,64}$'),
    password_hash text not null,
    totp_secret_enc bytea,
    created_at timestamptz not null
);
-- A second account cannot be inserted.
create unique index operators_single on access.operators ((true));

create table access.api_tokens (
    id uuid primary key,
    operator_id uuid not null references access.operators (id) on delete cascade,
    token_hash bytea not null unique check (octet_length(token_hash) = 32),
    scope text not null check (scope in ('read', 'write')),
    expires_at timestamptz not null,
    created_at timestamptz not null,
    last_used_at timestamptz
);
create index api_tokens_operator on access.api_tokens (operator_id);
create index api_tokens_expires_at on access.api_tokens (expires_at);

create table access.login_attempts (
    id uuid primary key,
    at timestamptz not null,
    username text not null check (char_length(username) <= 128),
    client_addr inet not null,
    ok boolean not null,
    refused boolean not null default false,
    check (not (ok and refused))
);
create index login_attempts_client_at on access.login_attempts (client_addr, at)
    where not ok and not refused;
create index login_attempts_at on access.login_attempts (at);
create index login_attempts_username on access.login_attempts (username);

grant select, insert, update, delete on access.operators, access.api_tokens,
    access.login_attempts to pelko_runtime;
