-- Who acted: new columns without defaults, so no stored entry is given a
-- kind it never had.
alter table events.event_log
    add column actor_kind text check (actor_kind in ('user', 'agent', 'hub'));

alter table events.audit_log
    add column actor_kind text check (actor_kind in ('user', 'agent', 'hub')),
    add column token_kind text check (token_kind in ('login', 'browser', 'api_key')),
    add column api_key_name text check (char_length(api_key_name) between 1 and 64),
    add constraint audit_log_hub_has_no_token
        check (actor_kind is distinct from 'hub' or token_kind is null),
    add constraint audit_log_key_name_for_keys
        check (api_key_name is null or token_kind = 'api_key');
