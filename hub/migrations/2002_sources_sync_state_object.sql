-- An account's sync_state is still always a JSON object, but the rule is
-- checked by the writes that set it rather than by a check constraint: the
-- server evaluates every check constraint at every update of a row, so the
-- lease's renewal at each stored page of a run read the whole sync_state
-- (and took it out of its compressed store), about a megabyte of JSON at
-- 10,000 repositories, for a statement that only moves run_until.
alter table sources.accounts drop constraint accounts_sync_state_check;

create function sources.refuse_sync_state_not_object() returns trigger
    language plpgsql
    set search_path = pg_catalog, pg_temp
as $$
begin
    if jsonb_typeof(new.sync_state) <> 'object' then
        raise exception 'new row for relation "accounts" violates check constraint "accounts_sync_state_check"'
            using errcode = 'check_violation', constraint = 'accounts_sync_state_check';
    end if;
    return new;
end
$$;

-- "of sync_state": an update that does not set the column leaves the trigger
-- out, and with it the read of the stored value.
create trigger accounts_sync_state_check before insert or update of sync_state
    on sources.accounts
    for each row execute function sources.refuse_sync_state_not_object();
