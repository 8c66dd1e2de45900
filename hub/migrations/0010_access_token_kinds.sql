-- Tokens of several kinds share the table: sign-in sessions, browser
-- sessions and named API keys. Rows already there are sign-in tokens.
alter table access.api_tokens
    add column kind text not null default 'login'
        check (kind in ('login', 'browser', 'api_key')),
    add column name text,
    add column display_prefix text;

alter table access.api_tokens
    add constraint api_tokens_name_for_keys check (
        case when kind = 'api_key'
             then name is not null and char_length(name) between 1 and 64
             else name is null end),
    add constraint api_tokens_display_prefix_for_keys check (
        case when kind = 'api_key'
             then display_prefix is not null and char_length(display_prefix) = 12
             else display_prefix is null end),
    add constraint api_tokens_signed_in_write check (kind = 'api_key' or scope = 'write');

create unique index api_tokens_key_name on access.api_tokens (name) where kind = 'api_key';
create index api_tokens_kind_operator on access.api_tokens (kind, operator_id);
