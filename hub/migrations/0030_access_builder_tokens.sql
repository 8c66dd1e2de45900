-- Enrolled build computers sign in with tokens of their own kind and scope,
-- which is the only scope they have.
alter table access.api_tokens
    drop constraint api_tokens_scope_check,
    drop constraint api_tokens_kind_check,
    drop constraint api_tokens_signed_in_write;

alter table access.api_tokens
    add constraint api_tokens_scope_check check (scope in ('read', 'write', 'builder')),
    add constraint api_tokens_kind_check check (kind in ('login', 'browser', 'api_key', 'builder')),
    add constraint api_tokens_signed_in_write
        check (kind = 'api_key' or kind = 'builder' or scope = 'write'),
    add constraint api_tokens_builder_scope check ((kind = 'builder') = (scope = 'builder'));
