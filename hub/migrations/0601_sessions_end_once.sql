-- A session ends once: finite times, an end never before the start, and an
-- ended row that no role may update again. The serving hub inserts only the
-- start of a session, never an ended one.
alter table sessions.sessions
    add constraint sessions_times_finite
        check (isfinite(started_at) and (ended_at is null or isfinite(ended_at))),
    add constraint sessions_end_after_start check (ended_at is null or ended_at >= started_at);

create function sessions.refuse_end_rewrite() returns trigger
    language plpgsql
    set search_path = pg_catalog, pg_temp
as $$
begin
    if old.ended_at is not null then
        raise exception 'session % has already ended', old.id
            using errcode = 'check_violation', constraint = 'sessions_end_once';
    end if;
    return new;
end
$$;

create trigger sessions_end_once before update on sessions.sessions
    for each row execute function sessions.refuse_end_rewrite();

revoke insert on sessions.sessions from pelko_runtime;
grant insert (id, device_id, device_name, protocol, operator_id, operator_name, client_addr,
              started_at)
    on sessions.sessions to pelko_runtime;
