-- The sealed secret of a source account (one per account). The accounts
-- table comes later and points here, never the reverse.
create table credentials.source_secrets (
    id uuid primary key,
    account_id uuid not null,
    nonce bytea not null,
    ciphertext bytea not null,
    key_id text not null,
    created_at timestamptz not null default now(),
    constraint source_secrets_account_id_key unique (account_id)
);

grant select, insert, update, delete on credentials.source_secrets to pelko_runtime;
