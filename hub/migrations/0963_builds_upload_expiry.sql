-- The latest end of the upload addresses given for a job: the publisher
-- takes the job only once they have all lapsed, so no builder can write an
-- object after it was checked.
alter table builds.jobs add column upload_urls_expire_at timestamptz;
