import { t } from '../i18n';
import { Placeholder } from '../components/Placeholder';

export const FriendsScreen = () => (
  <Placeholder title={t('Игра с друзьями')} subtitle={t('Своя локальная сеть через наши узлы: как будто вы за одним роутером')} />
);
export const OptimizeScreen = () => (
  <Placeholder title={t('Оптимизация ПК')} subtitle={t('Убираем то, что мешает игре на компьютере и в домашней сети')} />
);
