-- What an API key is made for (a script of the operator's, or an AI agent)
-- is fixed for the key's whole life.
alter table access.api_tokens
    add column made_for text check (made_for in ('user', 'agent'));

update access.api_tokens set made_for = 'user' where kind = 'api_key';

alter table access.api_tokens
    add constraint api_tokens_made_for_keys check ((kind = 'api_key') = (made_for is not null));

create function access.keep_made_for() returns trigger
    language plpgsql
    set search_path = pg_catalog, pg_temp
as $$
begin
    if new.made_for is distinct from old.made_for then
        raise exception 'access.api_tokens: made_for cannot change'
            using errcode = 'check_violation';
    end if;
    return new;
end;
$$;

create trigger api_tokens_keep_made_for
    before update of made_for on access.api_tokens
    for each row execute function access.keep_made_for();
