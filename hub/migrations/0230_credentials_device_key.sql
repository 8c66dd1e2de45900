-- A database migrated before the devices area existed made its credentials
-- table without the reference to the device, so deleting a device left its
-- sealed passwords behind. Such rows are removed and the reference is made
-- wherever it is still missing.
delete from credentials.secrets s
where not exists (select 1 from devices.devices d where d.id = s.device_id);

do $$
begin
    if not exists (
        select 1 from pg_catalog.pg_constraint
        where conname = 'secrets_device_id_fkey'
          and conrelid = 'credentials.secrets'::regclass
    ) then
        alter table credentials.secrets
            add constraint secrets_device_id_fkey foreign key (device_id)
            references devices.devices (id) on delete cascade;
    end if;
end
$$;
