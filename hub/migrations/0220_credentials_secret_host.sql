-- Rows sealed before credentials were bound to a host keep the host their
-- device had at this point; rows stored from now on leave it empty.
alter table credentials.secrets add column legacy_host text;

do $$
begin
    if pg_catalog.to_regclass('devices.devices') is not null then
        execute 'update credentials.secrets s set legacy_host = d.host from devices.devices d where d.id = s.device_id';
    end if;
end
$$;
