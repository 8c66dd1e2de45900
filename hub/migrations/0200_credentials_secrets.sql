-- Sealed device credentials: one row per device and kind. Only the sealed
-- parts are kept (nonce, ciphertext with tag, key id), never a plaintext.
create schema credentials;

create table credentials.secrets (
    id uuid primary key,
    device_id uuid not null,
    kind text not null,
    nonce bytea not null,
    ciphertext bytea not null,
    key_id text not null,
    created_at timestamptz not null default now(),
    constraint secrets_kind_check
        check (kind in ('ssh_password', 'ssh_private_key', 'ssh_passphrase')),
    constraint secrets_device_id_kind_key unique (device_id, kind)
);

-- The devices area's migrations run before this one in a fresh database;
-- the reference is made whenever its table is there.
do $$
begin
    if pg_catalog.to_regclass('devices.devices') is not null then
        alter table credentials.secrets
            add constraint secrets_device_id_fkey foreign key (device_id)
            references devices.devices (id) on delete cascade;
    end if;
end
$$;

-- The serving hub reads, replaces and clears rows; it never updates them.
grant usage on schema credentials to pelko_runtime;
grant select, insert, delete on credentials.secrets to pelko_runtime;
