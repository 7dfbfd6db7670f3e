// Direct messages load on first need (a conversation in the list, a message,
// a person's menu): a page without any stays light. Messages that arrive
// before the module are handed to it once it is there.
const TEXTS = { menuItem: 'Написать лично' };

/** @param {import('./app.js').App} app */
export function installDirect(app) {
  let ready = null;
  const backlog = [];
  const load = () =>
    (ready ??= import('./dm.js').then((m) => {
      const view = m.mountDirect(app, backlog.splice(0));
      app.views.push(view);
      app.refresh();
      return view;
    }));
  const later = (msg) => {
    backlog.push(msg);
    load();
  };
  const openWith = (person) => load().then((view) => view.open(person.uid, person.name));
  app.hooks.welcome.push(() => app.sendQuietly({ type: 'dm_list' }));
  app.hooks.dm = [later];
  app.hooks.dm_history = [later];
  app.hooks.dm_list = [(msg) => Array.isArray(msg.peers) && msg.peers.length && later(msg)];
  app.hooks.userMenu.push((person) => (person?.uid && person.uid !== app.uid ? [{ label: TEXTS.menuItem, icon: 'chat', action: () => openWith(person) }] : []));
  app.openDirect = openWith;
  // Installed after the welcome: catch up with it.
  if (app.connected) app.sendQuietly({ type: 'dm_list' });
}
