-- The accepted host keys and server certificates move to the trust area's
-- own schema, rows, constraints and rights unchanged.
create schema trust;
grant usage on schema trust to pelko_runtime;
alter table sessions.host_keys set schema trust;
alter table sessions.server_certificates set schema trust;
